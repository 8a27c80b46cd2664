// The Settings screen at /settings: a heading and, for now, nothing to set.
export default function Settings() {
  return (
    <div className="container">
      <h1>Settings</h1>
    </div>
  );
}
