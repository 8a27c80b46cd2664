// A text or password input known only by its placeholder, which also serves as its accessible name.
type Props = {
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  type?: 'text' | 'password';
};

export function PlaceholderInput({ placeholder, value, onChange, type = 'text' }: Props) {
  return (
    <input
      type={type}
      placeholder={placeholder}
      aria-label={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}
