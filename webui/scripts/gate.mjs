// The web-view gate: an inline classic script at the end of each entry
// document. It stays outside the bundle and in old syntax, so that a web view
// too old to parse the bundle still runs it and tells the user why nothing
// else appears. The bundle renders nothing once the flag is set.

/** The gate's source for an app called `appName` in its notice. */
export function gateScript(appName) {
  return `
(function () {
  var m = /Chrom(?:e|ium)\\/(\\d+)/.exec(navigator.userAgent || "");
  if (!m || parseInt(m[1], 10) >= 113) return;
  var root = document.getElementById("root");
  var box = document.createElement("div");
  box.setAttribute("style", "position:fixed;top:0;right:0;bottom:0;left:0;z-index:2147483647;display:flex;align-items:center;justify-content:center;padding:24px;background:#111;color:#eee;font-family:sans-serif;text-align:center");
  var inner = document.createElement("div");
  inner.setAttribute("style", "max-width:32em");
  var h = document.createElement("h1");
  h.textContent = "WebView too old";
  var p = document.createElement("p");
  p.textContent = "This device\u2019s WebView is Chrome " + m[1] + ", but ${appName} is tested on 113 or newer. Update \u201cAndroid System WebView\u201d (or Chrome) in the Play Store, then reopen the app.";
  inner.appendChild(h);
  inner.appendChild(p);
  box.appendChild(inner);
  while (root.firstChild) root.removeChild(root.firstChild);
  root.appendChild(box);
  window.__WEBVIEW_UNSUPPORTED__ = true;
})();
`;
}

/** A Vite plugin that puts the gate where the document holds `<!--gate-->`. */
export function gatePlugin(appName) {
  return {
    name: "ostrel-webview-gate",
    transformIndexHtml(html) {
      if (!html.includes("<!--gate-->")) throw new Error("entry document has no <!--gate--> marker");
      return html.replace("<!--gate-->", `<script>${gateScript(appName)}</script>`);
    },
  };
}
