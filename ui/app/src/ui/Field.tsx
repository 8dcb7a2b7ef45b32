import { type ReactNode, useId } from "react";

// A labelled control above its label's text; the label names the control alone (a label
// wrapped around a <select> would also read out every option).
export function Field({
  label,
  className = "",
  children,
}: {
  label: string;
  className?: string;
  children: (id: string) => ReactNode;
}) {
  const id = useId();
  return (
    <div className={`flex flex-col text-xs ${className}`}>
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}
