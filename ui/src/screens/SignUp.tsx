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
      console.error('Failed to sign un:', error);
    }
  };

  return (
    <div className="container">
      <h1>Sign Up</h1>
      <PlaceholderInput placeholder="Username" value={username} onChange={setUsername} />
      <PlaceholderInput type="password" placeholder="Password" value={password} onChange={setPassword} />
      <PlaceholderInput placeholder="First name" value={firstName} onChange={setFirstName} />
      <PlaceholderInput placeholder="Last Name" value={lastName} onChange={setLastName} />
      <button type="button" onClick={() => navigate('/')}>
        Cancel
      </button>
      <button type="button" onClick={signUp}>
        Sign Up
      </button>
    </div>
  );
}
