// Common page behaviour: links that post or navigate by their data-url, the AJAX
// post that turns answers into page events, and the form serialiser.
(function ($) {
  function disable(el) {
    $(el).addClass("disabled").attr("disabled", "disabled");
  }
  function enableSubmitButtons() {
    $(".BtnSubmit").removeClass("disabled").removeAttr("disabled");
  }

  // POST url with data, expecting JSON. Answers become the page events
  // "Success:<name>" and "Error:<name>"; {type:"redirect",url} navigates.
  window.ajaxPost = function (url, data, name) {
    return $.ajax({
      type: "POST",
      url: url,
      data: data,
      dataType: "json",
      success: function (resp) {
        enableSubmitButtons();
        $(document).trigger("Success:" + name, [resp]);
        if (!resp || !resp.type) {
          return;
        }
        if (resp.msg) {
          $(document).trigger("Error:" + name, [resp.msg]);
        }
        if (resp.type === "redirect" && resp.url) {
          window.location.href = resp.url;
        }
      },
      error: function (xhr) {
        enableSubmitButtons();
        $(document).trigger("Error:" + name, [xhr.responseText]);
      }
    });
  };

  // A form as {name: value}; a name given more than once collects a list.
  window.formToObject = function (form) {
    var out = {};
    $.each($(form).serializeArray(), function (_, field) {
      if (out.hasOwnProperty(field.name)) {
        if (!$.isArray(out[field.name])) {
          out[field.name] = [out[field.name]];
        }
        out[field.name].push(field.value);
      } else {
        out[field.name] = field.value;
      }
    });
    return out;
  };

  $(document).on("click", ".url-post", function (e) {
    e.preventDefault();
    var url = $(this).attr("data-url");
    disable(this);
    window.ajaxPost(url, undefined, url);
  });

  $(document).on("click", ".url-get", function (e) {
    e.preventDefault();
    var url = $(this).attr("data-url");
    disable(this);
    if ($(this).hasClass("new-window")) {
      window.open(url);
    } else {
      window.location.href = url;
    }
  });

  $(document).on("change", ".select-url-get", function () {
    var url = $(this).find("option:selected").attr("data-url");
    if (url) {
      window.location.href = url;
    }
  });
})(jQuery);
