import { startUpdatePage } from './update';
import './style.css';

startUpdatePage();
