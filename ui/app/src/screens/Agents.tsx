import { Header } from "../ui/parts";

export function Agents() {
  return (
    <section aria-labelledby="agents-title" className="flex min-h-0 flex-1 flex-col">
      <Header title="Agents" id="agents-title" />
    </section>
  );
}
