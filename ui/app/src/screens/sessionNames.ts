// Sessions started in one folder share its name: each of those also shows the start of its id
// (what `zorvane claude` prints), which never changes while the session lives, unlike a number
// by order that would move when another one stops.

export interface NamedSession {
  id: string;
  name: string;
}

const kIdShown = 8;

// The id part that tells a session apart from others of its name, or "" when its name is its own.
export function distinguishers(sessions: NamedSession[]): Map<string, string> {
  const count = new Map<string, number>();
  for (const session of sessions) {
    const name = session.name || session.id;
    count.set(name, (count.get(name) ?? 0) + 1);
  }
  return new Map(
    sessions.map((session) => [
      session.id,
      (count.get(session.name || session.id) ?? 0) > 1 ? session.id.slice(0, kIdShown) : "",
    ]),
  );
}
