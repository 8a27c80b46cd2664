// The main menu at /main: greets the signed-in user and leads to the other screens.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { appDataDir, getAccountDetails, handleSignOut, type Info } from '../shell';

export default function MainMenu() {
  const navigate = useNavigate();
  const [account, setAccount] = useState<Info | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    (async () => {
      try {
        setAccount(await getAccountDetails(await appDataDir()));
      } catch {
        // The failure view says enough; the error text itself is not shown.
      } finally {
        setLoading(false);
      }
    })();
  }, []);

  const signOut = async () => {
    try {
      await handleSignOut(await appDataDir());
      navigate('/');
    } catch {
      // The menu stays; pressing "Sign Out" again repeats the attempt.
    }
  };

  // The loading line and the failure line are one element, the only text of the screen: it stands
  // as the screen's heading, and as a live region it announces the failure when it replaces the
  // loading line.
  if (loading || !account) {
    return (
      <main>
        <div role="heading" aria-level={1} aria-live="polite">
          {loading ? 'Loading account…' : 'Failed to load account'}
        </div>
      </main>
    );
  }

  return (
    <main className="container">
      <h1>{'Welcome to Velquin ' + account.first_name}</h1>
      <div className="mainmenu">
        <div className="row">
          <button type="button" className="navoptions" onClick={() => navigate('/progress')}>
            Progress
          </button>
          <button type="button" className="navoptions" onClick={() => navigate('/learn')}>
            Learn
          </button>
          <button type="button" className="navoptions" onClick={() => navigate('/settings')}>
            Settings
          </button>
        </div>
        <button type="button" onClick={signOut}>
          Sign Out
        </button>
      </div>
    </main>
  );
}
