// The Record screen and the recorder's page side (start, stop, state polling, tray items).
// Placeholder until the Record screen lands.
export {};
