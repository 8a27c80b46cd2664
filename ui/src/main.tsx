// Entry of the page: mounts the hash-routed screens into #root.
import { createRoot } from 'react-dom/client';
import { createHashRouter } from 'react-router';
import { RouterProvider } from 'react-router/dom';
import { routes } from './routes';
import './styles.css';

const router = createHashRouter(routes);

createRoot(document.getElementById('root')!).render(<RouterProvider router={router} />);
