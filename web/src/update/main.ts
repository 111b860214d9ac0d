import { inShell, invoke } from '../shared/bridge';
import { subscribe } from '../shared/event';
import './style.css';

interface UpdateStatusRecord {
  status: string;
}

const statusLine = document.getElementById('update-status');
const previewNotice = document.getElementById('preview-notice');

function show(record: UpdateStatusRecord): void {
  document.body.dataset['status'] = record.status;
  if (statusLine !== null) statusLine.textContent = record.status;
}

if (!inShell()) {
  if (statusLine !== null)
    statusLine.textContent = 'Update checks run from the installed Windows app.';
  if (previewNotice !== null) {
    previewNotice.textContent = 'Browser preview — native update controls are unavailable here.';
    previewNotice.hidden = false;
  }
} else {
  // Subscribe before the first read so that no status change between the two is lost.
  const stop = subscribe('update-status', (payload) => show(payload as UpdateStatusRecord));
  window.addEventListener('beforeunload', stop);
  invoke('get_update_status').then(
    (value) => show(value as UpdateStatusRecord),
    () => undefined,
  );
}
