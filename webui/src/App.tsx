// The frame around every view. Views land here as they are built.
export function App() {
  return (
    <main class="splash" data-testid="app-shell">
      <img src="/ostrel-icon.png" alt="" width={96} height={96} />
      <h1>Ostrel</h1>
    </main>
  );
}
