// Workspace screen "credits": registers {load, unload} in window.TMScreens when its content lands.
// Until then the screen shows its "Loading…" root.
window.TMScreens = window.TMScreens || {};
