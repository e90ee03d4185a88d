// Behaviour of the login page and the main page.
var wrongPasswordText = "邮箱与密码不匹配，请重新输入";
var pageApi = "/?n=Velmar.client.tevWebView.WebView.";

function resourceUrl(name) {
  return getResourceUrlPrefix() + "/" + name;
}

// Shows the tunnel status: China-route switch, status image, buttons, last error.
function judgeStatus(data) {
  var routeUrl = pageApi + "SetIsChinaNotRouteAction&isChinaRoute=";
  if (data.IsChinaRoute === true) {
    $(".BtnLink").attr("data-url", routeUrl + "false");
    $(".BtnInChinaSpread").attr("src", resourceUrl("BtnConnected.png"));
  } else {
    $(".BtnLink").attr("data-url", routeUrl + "true");
    $(".BtnInChinaSpread").attr("src", resourceUrl("BtnDisConnect.png"));
  }
  switch (data.ConnectStatus) {
    case "Connected":
      $(".ErrorMsg").hide();
      $(".StatusImg").attr("src", resourceUrl("StatusConnected.png"));
      $(".BtnStart, .BtnStarting").hide();
      $(".BtnStop").show();
      break;
    case "Connecting":
    case "DisConnecting":
      $(".ErrorMsg, .BtnStart, .BtnStop").hide();
      $(".BtnStarting").show();
      $(".StatusImg").attr("src", resourceUrl(data.ConnectStatus === "Connecting" ?
        "StatusConnecting.png" : "StatusDisConnecting.png"));
      break;
    case "DisConnected":
      $(".ErrorMsg, .BtnStop, .BtnStarting").hide();
      $(".BtnStart").show();
      $(".StatusImg").attr("src", resourceUrl("StatusDisConnected.png"));
      break;
    default:
      return "ConnectStatus not expected";
  }
  if (data.LastError && data.LastError !== wrongPasswordText) {
    // The page calls this before the error box is in the document: wait for it.
    $(function () {
      $(".ErrorBox .UpdateContent").text(data.LastError);
      $(".ErrorBox").fadeIn();
    });
  }
}

function reloadTransferOnce() {
  $.ajax({
    type: "GET",
    url: pageApi + "GetTransferHtml",
    dataType: "json",
    cache: false,
    success: function (resp) {
      if (resp.Msg === wrongPasswordText) {
        window.location.href = pageApi + "LoginPage&HideInitWrapper=true";
        return;
      }
      $(".TransferInfo").html(resp.Html);
    },
    error: function (xhr) {
      alert(xhr.responseText);
    }
  });
}

function reloadTransfer() {
  reloadTransferOnce();
  setInterval(reloadTransferOnce, 60000);
}

// Where no window reloads the page on a status change (the Linux client shows
// the pages in the system browser), the main page asks for the status every
// second and, when it differs from what the page shows, rebuilds the page from
// the root as the window would.
// A page that is being left (an action's link or form, whose answer moves the
// page on) is not rebuilt from the root meanwhile: that would cancel the
// action's own page (the login page after a logout). An action answered without
// a new page gives the page back to the status after a while.
var statusPollInterval = 1000;
var leavingFor = 10000;
function followStatus(shown) {
  var leavingUntil = 0;
  $(window).on("beforeunload", function () {
    leavingUntil = Date.now() + leavingFor;
  });
  function poll() {
    $.ajax({
      type: "GET",
      url: pageApi + "GetUiStatus",
      dataType: "json",
      cache: false,
      success: function (now) {
        if (now.ConnectStatus !== shown.ConnectStatus || now.LastError !== shown.LastError ||
            now.IsChinaRoute !== shown.IsChinaRoute) {
          if (Date.now() >= leavingUntil) {
            window.location.href = "/";
            return;
          }
        }
        setTimeout(poll, statusPollInterval);
      },
      error: function () {
        setTimeout(poll, statusPollInterval);
      }
    });
  }
  setTimeout(poll, statusPollInterval);
}

function showMessage(msg) {
  msg = String(msg === undefined || msg === null ? "" : msg).replace(/"/g, "");
  var box = $(".ErrorWrapper");
  box.stop(true, true).text(msg).show();
  clearTimeout(box.data("hideTimer"));
  box.data("hideTimer", setTimeout(function () {
    box.fadeOut();
  }, 3000));
}

function openMenu() {
  $(".Menu").hide();
  $(".CloseMenu, .LinkWrapper").show();
}

function closeMenu() {
  $(".CloseMenu, .LinkWrapper").hide();
  $(".Menu").show();
}

$(function () {
  $(".Confirm").click(function () {
    $(".ErrorBox").fadeOut();
  });
  $(".LoginBtn").click(function () {
    $(".LoginForm").submit();
  });
  if ($(".LoginBtn").length) {
    $(document).keydown(function (e) {
      if (e.keyCode === 13) {
        e.preventDefault();
        $(".LoginBtn").click();
      }
    });
  }
  $(document).on("dragstart", function () {
    return false;
  });

  // Login page.
  setTimeout(function () {
    $(".InitWrapper").fadeOut();
  }, 1500);
  var hour = new Date().getHours();
  if ($(".LoginBg").length && hour >= 7 && hour <= 19) {
    $(".LoginBg").attr("src", resourceUrl("LoginDay.png"));
    $(".Layout .LoginLogo").attr("src", resourceUrl("LogoLogin.png"));
    $("html, body").addClass("Day");
  }
  $(document).on("Error:LoginForm", function (e, msg) {
    showMessage(msg);
  });
  $(".LoginForm").submit(function (e) {
    e.preventDefault();
    var data = formToObject(this);
    if (!data.UserName) {
      showMessage("请输入用户名");
      return false;
    }
    if (!data.Password) {
      showMessage("请输入密码");
      return false;
    }
    $(".BtnSubmit").addClass("disabled").attr("disabled", "disabled");
    ajaxPost($(this).attr("data-action"), data, "LoginForm");
    return false;
  });
  $(".LoginForm input").focus(function () {
    $(".InputWrapperFocus").removeClass("InputWrapperFocus");
    $(this).parent().addClass("InputWrapperFocus");
  });

  // Main page.
  $(".NoUpdate").click(function () {
    $(".UpdateBox").hide();
  });
  $(".BtnQAInChinaSpread").click(function () {
    $(".BoxWrapper").fadeIn();
  });
  $(".UpgradeBtn").click(function () {
    $(".BoxWrapper").fadeOut();
  });
  $(".Menu").click(openMenu);
  $(".CloseMenu").click(closeMenu);
  $(document).click(function (e) {
    var target = $(e.target);
    if (!target.hasClass("WrapperPanel") && !target.hasClass("Menu")) {
      closeMenu();
    }
  });
});
