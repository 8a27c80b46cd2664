// The start-up gate at "/": checks the stored sign-in and moves on to the main menu or the sign-in screen.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { appDataDir, checkSignInStatus } from '../shell';

export default function Gate() {
  const navigate = useNavigate();
  const [checking, setChecking] = useState(false);

  useEffect(() => {
    (async () => {
      let dir: string;
      try {
        dir = await appDataDir();
      } catch {
        return; // Without the directory nothing can be checked; the gate stays on its loading line.
      }
      setChecking(true);
      // A failed check counts as "not signed in", and is neither shown nor logged.
      const signedIn = await checkSignInStatus(dir).catch(() => false);
      navigate(signedIn ? '/main' : '/signin');
    })();
  }, [navigate]);

  // The loading line is a status region, so a screen reader announces it; it sits in the screen's
  // main landmark like every other screen's content.
  return checking ? null : (
    <main>
      <div role="status">Loading…</div>
    </main>
  );
}
