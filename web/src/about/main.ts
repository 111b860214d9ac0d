import { startAboutPage } from './about';
import './style.css';

startAboutPage();
