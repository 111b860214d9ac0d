import { render } from 'preact';
import { inShell } from '../shared/bridge';
import { loadRealtime } from './realtime';
import { Workspace } from './Workspace';
import './style.css';

const root = document.getElementById('root');
if (root === null) {
  throw new Error('Quenbrastile could not find its application root.');
}
render(<Workspace loadRealtime={loadRealtime} inShell={inShell()} />, root);
