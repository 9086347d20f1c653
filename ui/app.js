// Placeholder page: asks the native side one question and shows the answer.
const status = document.getElementById('status');
const bridge = window.shellBridge;
if (!bridge) {
  status.textContent = 'The native bridge is not available.';
} else {
  bridge
    .invoke('file_size_bytes', { path: '/' })
    .then((size) => {
      status.textContent = `Native side answered: the root folder entry is ${size} bytes (v${bridge.version}).`;
      document.body.dataset.ready = 'true';
    })
    .catch((e) => {
      status.textContent = `Native side refused: ${e}`;
    });
}
