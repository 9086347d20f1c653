// The settings script: reaches the page shell through window.TM.
// Placeholder until the Settings screen lands.
export {};
