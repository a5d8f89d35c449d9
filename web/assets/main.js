// Placeholder page until the real page lands: shows that the script runs under the
// security policy and that the bridge to the native side answers.
const status = document.getElementById("status");
document.documentElement.dataset.scriptRan = "1";
const bridge = window.__CORVANE__;
if (!bridge) {
  status.textContent = "No native bridge.";
} else {
  bridge
    .invoke("plugin:app|version")
    .then((v) => {
      status.textContent = `Version ${v}`;
      document.documentElement.dataset.ready = "1";
    })
    .catch((e) => {
      status.textContent = `Bridge error: ${e}`;
    });
}
