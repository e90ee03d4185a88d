// A second origin on the user's machine, shared by the page tests and the
// browser tests through the real client: its page /<how>/<name> tries one of
// the pages' thirteen methods with a form post, a link or an image.
const http = require('http');

const API = '/?n=Velmar.client.tevWebView.WebView.';

// The thirteen methods of the pages, each with what would make it do its work.
const ACTIONS = [
  ['LoginPage', ''], ['LoginAction', '&username=a%40example.com&password=x'], ['ConnectPage', ''],
  ['HideUpdate', ''], ['GetTransferHtml', ''], ['ConnectAction', ''],
  ['SetIsChinaNotRouteAction', '&isChinaRoute=true'], ['DisconnectAction', ''], ['LogoutAction', ''],
  ['ExitAction', ''], ['OpenOfficialWebsite', ''], ['OpenPageOnWeb', '&Web=UserIndexPage'],
  ['OpenDownloadPage', ''],
];

// Starts the site on a free loopback port; `base` is the client's address.
function strangerSite(base) {
  const server = http.createServer((req, res) => {
    const [, how, name] = req.url.split('/');
    const [, params] = ACTIONS.find(([n]) => n === name) || [name, ''];
    const target = (base + API + name + params).replace(/&/g, '&amp;');
    const body = how === 'form' ? `<form id="f" method="post" action="${target}"></form>`
      : how === 'link' ? `<a id="link" href="${target}">win a prize</a>`
        : `<img id="img" src="${target}">`;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><html><body>${body}</body></html>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

module.exports = { ACTIONS, strangerSite };
