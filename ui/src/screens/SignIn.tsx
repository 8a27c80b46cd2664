// The sign-in screen at /signin.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { appDataDir, signin } from '../shell';
import { PlaceholderInput } from '../components/PlaceholderInput';

export default function SignIn() {
  const navigate = useNavigate();
  const [dir, setDir] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');

  // Resolved once per visit; until it arrives, "Sign in" only reports that it is missing.
  useEffect(() => {
    appDataDir().then(setDir, () => {});
  }, []);

  const signIn = async () => {
    if (dir === '') {
      console.error('App data dir not loaded yet!');
      return;
    }
    try {
      await signin(dir, username, password);
      navigate('/main');
    } catch (error) {
      console.error('Failed to sign in:', error);
    }
  };

  return (
    <main className="container">
      <h1>Sign In</h1>
      <PlaceholderInput placeholder="Username" autoComplete="username" value={username} onChange={setUsername} />
      <PlaceholderInput
        type="password"
        placeholder="Password"
        autoComplete="current-password"
        value={password}
        onChange={setPassword}
      />
      <button type="button" onClick={signIn}>
        Sign in
      </button>
      <button type="button" onClick={() => navigate('/signup')}>
        Sign up
      </button>
    </main>
  );
}
