// What the page says when the sound server is missing, shared by the Record screen and
// the transcript's player: by the native side's kind of it (`sound_server` of
// get_recording_state, the answer of check_sound_server). A hint is a list of parts:
// texts, and {command} shown as a command that wraps only between its words.

export const SOUND_SERVER_DOWN = {
  'not-running': {
    option: 'No sound server running',
    status: 'No sound server',
    hint: ['PulseAudio, or PipeWire with its PulseAudio service, is not running. Start it (for example: ',
      { command: 'systemctl --user start pipewire-pulse' }, '), then try again.'],
  },
  'not-answering': {
    option: 'Sound server not answering',
    status: 'Sound server not answering',
    hint: ['PulseAudio, or PipeWire with its PulseAudio service, is running but does not answer. Restart it (for example: ',
      { command: 'systemctl --user restart pipewire-pulse' }, '), then try again.'],
  },
};

function commandElement(command) {
  const code = document.createElement('code');
  code.className = 'record-cmd';
  String(command).split(' ').forEach((word, i) => {
    if (i > 0) code.append(' ');
    const w = document.createElement('span');
    w.textContent = word;
    code.appendChild(w);
  });
  return code;
}

// Appends a hint (a text, or a list of parts) to `el`.
export function appendHintParts(el, hint) {
  for (const part of Array.isArray(hint) ? hint : [hint]) {
    if (part && typeof part === 'object') el.appendChild(commandElement(part.command));
    else el.append(String(part ?? ''));
  }
}
