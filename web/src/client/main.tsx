// The stylesheet comes first so that the views' own stylesheets, imported by their modules,
// follow it in the page's one stylesheet and can refine the shared classes.
import './style.css';
import { render } from 'preact';
import { inShell } from '../shared/bridge';
import { CommunityProvider } from './community/CommunityProvider';
import { ProfileProvider } from './profile/ProfileContext';
import { loadRealtime } from './realtime';
import { Workspace } from './Workspace';

const root = document.getElementById('root');
if (root === null) {
  throw new Error('Quenbrastile could not find its application root.');
}
render(
  <CommunityProvider>
    <ProfileProvider>
      <Workspace loadRealtime={loadRealtime} inShell={inShell()} />
    </ProfileProvider>
  </CommunityProvider>,
  root,
);
