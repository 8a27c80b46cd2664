// The Progress screen at /progress: the student's progress per skill as a two-column table.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { formatProgression } from '../format';
import { appDataDir, handleFetchProgression, type SkillProgression } from '../shell';

export default function Progress() {
  const navigate = useNavigate();
  const [rows, setRows] = useState<SkillProgression[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    (async () => {
      try {
        setRows(await handleFetchProgression(await appDataDir()));
      } catch (failure) {
        setError(String(failure));
      } finally {
        setLoading(false);
      }
    })();
  }, []);

  if (loading) {
    return (
      <main className="container">
        <h1>Progress</h1>
        <p key="loading" role="status">
          Loading...
        </p>
      </main>
    );
  }
  if (error !== null) {
    return (
      <main className="container">
        <h1>Progress</h1>
        {/* A new element, not the loading line rewritten: an alert is announced as it appears. */}
        <p key="error" role="alert">
          {'Error: ' + error}
        </p>
      </main>
    );
  }
  return (
    <main className="container">
      <h1>Progress</h1>
      <table>
        <thead>
          <tr>
            <th>Skill Name</th>
            <th>Progression</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row, index) => (
            // Skill names may repeat, so the position is the only stable key.
            <tr key={index}>
              <td>{row.skill_name}</td>
              <td>{formatProgression(row.progression)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <button type="button" onClick={() => navigate('/')}>
        Home
      </button>
    </main>
  );
}
