// A text or password input known only by its placeholder, which also serves as its accessible name.
// `autoComplete` names what the field holds, so password managers and autofill can fill it.
type Props = {
  placeholder: string;
  autoComplete: 'username' | 'current-password' | 'new-password' | 'given-name' | 'family-name';
  value: string;
  onChange: (value: string) => void;
  type?: 'text' | 'password';
};

export function PlaceholderInput({ placeholder, autoComplete, value, onChange, type = 'text' }: Props) {
  return (
    <input
      type={type}
      placeholder={placeholder}
      aria-label={placeholder}
      autoComplete={autoComplete}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}
