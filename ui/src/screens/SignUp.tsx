// The sign-up screen at /signup.
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { handleSignUp } from '../shell';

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
      console.error('Failed to sign un:', error);
    }
  };

  return (
    <div className="container">
      <h1>Sign Up</h1>
      <input
        type="text"
        placeholder="Username"
        aria-label="Username"
        value={username}
        onChange={(e) => setUsername(e.target.value)}
      />
      <input
        type="password"
        placeholder="Password"
        aria-label="Password"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      <input
        type="text"
        placeholder="First name"
        aria-label="First name"
        value={firstName}
        onChange={(e) => setFirstName(e.target.value)}
      />
      <input
        type="text"
        placeholder="Last Name"
        aria-label="Last Name"
        value={lastName}
        onChange={(e) => setLastName(e.target.value)}
      />
      <button type="button" onClick={() => navigate('/')}>
        Cancel
      </button>
      <button type="button" onClick={signUp}>
        Sign Up
      </button>
    </div>
  );
}
