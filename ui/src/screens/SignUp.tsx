// The sign-up screen at /signup.
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { handleSignUp } from '../shell';
import { PlaceholderInput } from '../components/PlaceholderInput';

export default function SignUp() {
  const navigate = useNavigate();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');

  const signUp = async () => {
    try {
      await handleSignUp(firstName, lastName, username, password);
      // Registration does not sign in: the gate sends the user on to the sign-in screen.
      navigate('/');
    } catch (error) {
      // "sign un" is a slip in a text that logs are already read for; it is kept as it is.
      console.error('Failed to sign un:', error);
    }
  };

  return (
    <main className="container">
      <h1>Sign Up</h1>
      <PlaceholderInput placeholder="Username" autoComplete="username" value={username} onChange={setUsername} />
      <PlaceholderInput
        type="password"
        placeholder="Password"
        autoComplete="new-password"
        value={password}
        onChange={setPassword}
      />
      <PlaceholderInput placeholder="First name" autoComplete="given-name" value={firstName} onChange={setFirstName} />
      <PlaceholderInput placeholder="Last Name" autoComplete="family-name" value={lastName} onChange={setLastName} />
      <button type="button" onClick={() => navigate('/')}>
        Cancel
      </button>
      <button type="button" onClick={signUp}>
        Sign Up
      </button>
    </main>
  );
}
