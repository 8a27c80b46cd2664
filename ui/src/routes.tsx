// The table of screens by route; every screen lives in the URL fragment (#/main, #/learn, ...).
import type { ReactElement } from 'react';
import { Outlet, useLocation, type RouteObject } from 'react-router';
import Gate from './screens/Gate';
import SignIn from './screens/SignIn';
import SignUp from './screens/SignUp';
import MainMenu from './screens/MainMenu';
import Settings from './screens/Settings';
import Progress from './screens/Progress';
import Learn from './screens/Learn';

const screens: [path: string, screen: ReactElement][] = [
  ['/', <Gate />],
  ['/main', <MainMenu />],
  ['/signin', <SignIn />],
  ['/signup', <SignUp />],
  ['/settings', <Settings />],
  ['/progress', <Progress />],
  ['/learn', <Learn />],
];

const exactPaths = new Set(screens.map(([path]) => path));

/** Shows the matched screen only when the path is exactly one of the table's: the router itself
 * forgives trailing slashes and percent-encoded letters (#/settings/, #/%6Cearn). */
function ExactPathsOnly() {
  return exactPaths.has(useLocation().pathname) ? <Outlet /> : null;
}

export const routes: RouteObject[] = [
  {
    element: <ExactPathsOnly />,
    children: [
      ...screens.map(([path, element]) => ({ path, element, caseSensitive: true })),
      // A route of no row renders nothing (rather than the router's own not-found page).
      { path: '*', element: null },
    ],
  },
];
