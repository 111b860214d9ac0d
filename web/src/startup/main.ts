import { startStartupPage } from './startup';
import './style.css';

startStartupPage();
