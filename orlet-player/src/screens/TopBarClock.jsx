export { default } from '../home/TopBarClock.jsx';
