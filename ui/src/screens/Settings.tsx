// The Settings screen at /settings: a heading and, for now, nothing to set.
export default function Settings() {
  return (
    <main className="container">
      <h1>Settings</h1>
    </main>
  );
}
