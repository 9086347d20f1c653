// The tray's quick actions ("tray-action" {action}): upload a file, start a recording, show
// the transcripts. "record_stop" belongs to the Record screen's script.

import { $ } from './dom.js';
import { listen } from './bridge.js';
import { showScreen, refreshEntry } from './router.js';

function onTrayAction(e) {
  const action = e && e.payload ? e.payload.action : undefined;
  if (action === 'upload') {
    showScreen('home');
    setTimeout(() => $('browse-btn')?.click(), 50);
  } else if (action === 'record_start') {
    showScreen('record');
  } else if (action === 'transcripts') {
    showScreen('library', { historyFilter: 'transcriptions' });
    refreshEntry('library');
  }
}

export function wireTray() {
  listen('tray-action', onTrayAction);
}
