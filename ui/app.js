// The page of Tallowmere: the entry the page loads. Every feature is an ES module under
// ui/ that does nothing when it is loaded; it exports wire…() / init…() functions, and the
// start-up sequence at the end of this file calls them in order. A feature that is not
// built yet is not imported.
//
//   core/   the shell's services: bridge (the only road to the native side), format, dom,
//           status line, toasts, confirm dialog, router, theme, sidebar, error reports,
//           analytics and the active-use ping, links, keyboard shortcuts, tray actions,
//           the sign-in flag (auth), the sign-in service's outage (outage) and the
//           balance rule (balance)
//   gate.js     the sign-in gate          account.js  session events, account card, sign-out
//   home.js     Home and transcription    viewer/     the transcript view and its tabs
//   consent.js  the consent dialog and the Privacy controls
//   screens/settings.js  the Settings screen: section navigation, storage, recordings folder,
//               deleting the account
//   recording.js  the Record screen and the recorder (start, stop, state poll, tray items)
//   updates.js  self-update: checks, the restart offer, progress, the update-required screen
//   library/    the merged local and cloud list, the Library and Folders screens, the
//               Home row of recent transcripts and the inline rename they share
//
// The workspace screens (ui/screens/) are built on the shared frame (screens/frame.js),
// reach the page through `window.TM` (set below) and register {load, unload} in
// `window.TMScreens` when their wire…Screen() runs. The page tests reach the page's operations through this module's
// exports; feature modules import from the module that owns what they need, never from
// this one.

import { $ } from './core/dom.js';
import { invoke, siteUrl, supportEmail } from './core/bridge.js';
import { esc, fmtTime, fmtDate } from './core/format.js';
import { setStatus, tellPageReloaded } from './core/status.js';
import { showToast } from './core/toast.js';
import { appConfirm } from './core/confirm.js';
import { trackEvent, pingActive, wireActivePing } from './core/track.js';
import { openCloudUrl, wireDataHrefLinks } from './core/links.js';
import { showScreen, enterScreen, wireRouter, screenOfPreviousPage, screenKeptOverReload } from './core/router.js';
import { wireThemeToggle, initTheme } from './core/theme.js';
import { initSidebarWidth, wireResizer, wireWindowDrag, initVersionLabel } from './core/sidebar.js';
import { wireErrorReports } from './core/errors.js';
import { wireKeys } from './core/keys.js';
import { wireTray } from './core/tray.js';
import { isSignedIn, onAuth, wireSignInRefresh } from './core/auth.js';
import { wireSignInOutage } from './core/outage.js';
import { balanceOf } from './core/balance.js';
import { startSignin, wireGate } from './gate.js';
import { refreshCloudAccount, wireAccount } from './account.js';
import { refreshUrlRowAuth, wireHome, wireHomeSignInNote } from './home.js';
import { maybeShowConsent, refreshTelemetryUI, wireConsent } from './consent.js';
import { wireSettingsNav, wireSettingsScreen } from './screens/settings.js';
import { flushPendingAutosave } from './viewer/save.js';
import { wireTranscriptView, closeResult } from './viewer/view.js';
import { transcriptState } from './viewer/state.js';
import { openLocalTranscript } from './viewer/open.js';
import { wireTranscriptTabs } from './viewer/tabs.js';
import { flushNotes } from './viewer/notes.js';
import { wireRecording, initRecording } from './recording.js';
import { checkForUpdates, wireUpdates } from './updates.js';
import { wireLibrary } from './library/library.js';
import { wireFolders } from './library/folders.js';
import { refreshHomeRecent, wireHomeRecent } from './library/recent.js';
import { wireSourcesScreen } from './screens/sources.js';
import { wireActivityScreen } from './screens/activity.js';
import { wireUsageScreen } from './screens/usage.js';
import { wireTrashScreen } from './screens/trash.js';
import { wireNotificationsScreen } from './screens/notifications.js';
import { wireSupportScreen } from './screens/support.js';
import { wireToolsScreen } from './screens/tools.js';
import { wireCreditsScreen } from './screens/credits.js';
import { wireApisScreen } from './screens/apis.js';

// ---------------------------------------------------------------------------------------
// The page's operations, for the page tests

export { invoke, listen, errText, siteOrigin, siteUrl, siteHost } from './core/bridge.js';
export { esc, fmtTime, fmtDate, fmtBytes } from './core/format.js';
export { setStatus, setStatusError } from './core/status.js';
export { trackEvent } from './core/track.js';
export { openCloudUrl } from './core/links.js';
export { showToast } from './core/toast.js';
export { appConfirm } from './core/confirm.js';
export { TM_SCREENS, showScreen, goBack, getCurrentScreen, getScreenHistory } from './core/router.js';
export { applyTheme } from './core/theme.js';
export { parseSidebarWidth } from './core/sidebar.js';
export { isSignedIn, notifyAuthSubscribers } from './core/auth.js';
export { balanceOf } from './core/balance.js';
export { getAuthState, showAuthView, authErrorText, startAuthGateFlow } from './gate.js';
export {
  showCloud, clearCloudUI, formatHours, chooseBalance, balanceText, classifyCreditsFailure, confirmAndSignOut,
} from './account.js';
export {
  LARGE_FILE_HARD_CAP_BYTES, PICKER_EXTENSIONS, getHomeState, setInflightTranscription, isBalanceTooLow,
  handleFilePath, _normalizeMediaUrl, _friendlyUrlError,
} from './home.js';
export {
  transcriptState, activeSegmentId, currentJob, setCurrentJob, isCloudTranscript, materializeTranscript,
  speakerInitials, hasEdits,
} from './viewer/state.js';
export { renderTranscriptBody, bodyComplete, renderResult } from './viewer/render.js';
export { nearbySpentMs } from './viewer/nearby.js';
export { scheduleAutoSave, cancelAutoSave, autoSavePending, saveEditsNow } from './viewer/save.js';
export { commitSpeakerRename, deleteSegment } from './viewer/edit.js';
export { handleTimeUpdate, applyActiveSegment, reengageFollow, resetFollow, isPreviewing } from './viewer/follow.js';
export { runExport } from './viewer/export.js';
export { initTranscriptState, closeResult, ensureNotEditing } from './viewer/view.js';
export { openLocalTranscript } from './viewer/open.js';
export {
  CLOUD_TAB_NAMES, setResultTab, syncCloudResultTabs, activeResultTab, lockShown,
} from './viewer/tabs.js';
export { hydrateCloudNotesAndSummary, flushNotes, notesPending } from './viewer/notes.js';
export { loadOverviewPanel, loadOverviewFaq, _ovState } from './viewer/brief.js';
export { renderChatTranscript } from './viewer/chat.js';
export {
  checkForUpdates, installPendingUpdate, showUpdateReady, showUpdateRequired, getUpdateState, isSnoozed,
} from './updates.js';
export {
  dedupeLocalAndCloud, cloudTitle, cloudRow, looksAutoGeneratedTitle, jobListOf,
} from './library/merge.js';
export { loadLocalLibrary, sortLibraryItems, getLibrarySelection } from './library/library.js';
export { loadFoldersScreen } from './library/folders.js';
export { refreshHomeRecent, filterRecentRow, paintRecentRow, relDate, fileFormat } from './library/recent.js';
export { startInlineRename } from './library/rename.js';
export { fmtDuration, libraryCache } from './library/shared.js';
export {
  refreshStorageStats, applySettingsSearch, deletionMessage, folderUrl,
} from './screens/settings.js';

// ---------------------------------------------------------------------------------------
// The bridge for the workspace screens

function installTM() {
  window.TMScreens = window.TMScreens || {};
  window.TM = {
    invoke: (cmd, args) => invoke(cmd, args),
    api: (method, path, body, options) => invoke('api_request', {
      method,
      path,
      body: body === undefined ? null : body,
      auth: !(options && options.auth === false),
    }),
    esc,
    fmtTime,
    fmtDate,
    toast: showToast,
    setStatus,
    openTranscript: (id, options) => {
      const o = options && options.titleHint && !options.title ? { ...options, title: options.titleHint } : options;
      return openLocalTranscript(id, o);
    },
    // A screen opened from a workspace screen loads like one opened from the sidebar.
    showScreen: (name, options) => enterScreen(name, options),
    isSignedIn,
    onAuth,
    track: trackEvent,
    openExternal: openCloudUrl,
    signIn: () => startSignin(),
    accountEmail: () => ($('sidebar-account-email')?.textContent || '').trim(),
    confirm: appConfirm,
    refreshCredits: () => Promise.resolve().then(() => refreshCloudAccount()).catch(() => {}),
    siteUrl,
    supportEmail,
    // The one balance rule of the page: {hours, minutes, kind} of a credits answer.
    balance: (credits) => balanceOf(credits),
  };
}

// ---------------------------------------------------------------------------------------
// Start-up

// The names of the start-up steps in the order they ran (read by the page tests).
export const startupLog = [];

// Runs one step (a failing step never stops the next). A step given no work is the place
// of a feature that is not built yet: it keeps its name and its place in the order, and
// the feature puts its function there when it lands.
function step(name, fn) {
  startupLog.push(name);
  if (typeof fn !== 'function') return;
  try {
    const r = fn();
    if (r && typeof r.then === 'function') r.then(null, () => {});
  } catch { /* a failing step never stops the next */ }
}

function startUp() {
  step('setStatus', () => setStatus(''));
  step('wireSettingsNav', wireSettingsNav);
  step('refreshCloudAccount', refreshCloudAccount);
  step('maybeShowConsent', maybeShowConsent);
  step('refreshTelemetryUI', refreshTelemetryUI);
  step('updateCheckTimer', () => setTimeout(() => step('checkForUpdates', () => checkForUpdates({ silent: true })), 4000));
  step('showHome', () => showScreen('home'));
  step('refreshHomeRecent', refreshHomeRecent);
  step('refreshUrlRowAuth', refreshUrlRowAuth);
  // A page loaded again after its process ended, or by Ctrl+R, opens the screen the user
  // was on.
  step('tellPageReloaded', async () => {
    const notice = await tellPageReloaded();
    const last = notice?.screen || screenOfPreviousPage();
    if ((notice || screenKeptOverReload()) && last && last !== 'home') enterScreen(last);
  });
}

// Listeners first (the shell, then the native events), then the bridge for the workspace
// screens and the screens themselves, then what is painted, then the start-up steps.
wireRouter();
wireThemeToggle();
wireErrorReports();
wireKeys({
  beforeReload: () => Promise.all([flushPendingAutosave(), flushNotes()]),
  // The search's results show on Home's stage, which an open transcript covers: it closes
  // as Back closes it.
  beforeSearch: () => { if (transcriptState) closeResult(); },
});
wireActivePing();
wireTray();
wireSignInRefresh();
wireSignInOutage();
wireHomeSignInNote();
wireGate();
wireAccount();
wireHome();
wireConsent();
wireSettingsScreen();
wireRecording();
wireUpdates();
wireLibrary();
wireFolders();
wireHomeRecent();
installTM();
wireSourcesScreen();
wireActivityScreen();
wireUsageScreen();
wireTrashScreen();
wireNotificationsScreen();
wireSupportScreen();
wireToolsScreen();
wireCreditsScreen();
wireApisScreen();
pingActive();
initVersionLabel();
initSidebarWidth();
wireResizer();
wireWindowDrag();
wireDataHrefLinks();
wireTranscriptView();
wireTranscriptTabs();
initTheme();
initRecording();
startUp();
