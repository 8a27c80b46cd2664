// The table of screens by route; every screen lives in the URL fragment (#/main, #/learn, ...).
import type { RouteObject } from 'react-router';
import Gate from './screens/Gate';
import SignIn from './screens/SignIn';
import SignUp from './screens/SignUp';
import MainMenu from './screens/MainMenu';
import Settings from './screens/Settings';
import Progress from './screens/Progress';
import Learn from './screens/Learn';

export const routes: RouteObject[] = [
  { path: '/', element: <Gate /> },
  { path: '/main', element: <MainMenu /> },
  { path: '/signin', element: <SignIn /> },
  { path: '/signup', element: <SignUp /> },
  { path: '/settings', element: <Settings /> },
  { path: '/progress', element: <Progress /> },
  { path: '/learn', element: <Learn /> },
  // A route of no row renders nothing (rather than the router's own not-found page).
  { path: '*', element: null },
];
