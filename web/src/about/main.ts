import { inShell, invoke } from '../shared/bridge';
import { listen } from '../shared/event';
import './style.css';

interface UpdateStatusRecord {
  status: string;
}

const statusLine = document.getElementById('about-update-status');
const previewNotice = document.getElementById('preview-notice');

function show(record: UpdateStatusRecord): void {
  if (statusLine !== null) statusLine.textContent = record.status;
}

if (!inShell()) {
  if (statusLine !== null) {
    statusLine.textContent = 'Update checks are available in the installed Windows app.';
  }
  if (previewNotice !== null) {
    previewNotice.textContent =
      'Browser preview — native app details and update checks are unavailable here.';
    previewNotice.hidden = false;
  }
} else {
  // Subscribe before the first read so that no status change between the two is lost.
  const stop = listen<UpdateStatusRecord>('update-status', show);
  window.addEventListener('beforeunload', stop);
  invoke<UpdateStatusRecord>('get_update_status').then(show, () => undefined);
}
