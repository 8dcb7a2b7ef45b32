// The local input client: keyboard and pointer input on the player page turned into player
// actions (play, pause, step, seek), so renderers and the page share one set of shortcuts.
export class InputClient {
  constructor(target = window) {
    this.target = target;
    this.handlers = new Map();
    this.onKey = (event) => this.key(event);
    target.addEventListener("keydown", this.onKey);
  }

  // `action` is one of "toggle", "step-back", "step-forward", "start", "end".
  on(action, handler) {
    this.handlers.set(action, handler);
    return this;
  }

  emit(action, detail) {
    const handler = this.handlers.get(action);
    if (handler) handler(detail);
  }

  key(event) {
    if (event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement) return;
    const actions = { " ": "toggle", ArrowLeft: "step-back", ArrowRight: "step-forward", Home: "start", End: "end" };
    const action = actions[event.key];
    if (!action) return;
    event.preventDefault();
    this.emit(action);
  }

  close() {
    this.target.removeEventListener("keydown", this.onKey);
    this.handlers.clear();
  }
}
