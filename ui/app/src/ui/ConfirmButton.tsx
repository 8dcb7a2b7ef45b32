import { type ReactNode, useId, useRef } from "react";
import { Button } from "./parts";

// A button for an action that cannot be undone: it asks first, in a modal dialog whose first
// button (focused when it opens) cancels, as Escape does; only "confirm" acts.
export function ConfirmButton({
  question,
  detail,
  confirm,
  onConfirm,
  children,
  ...button
}: Omit<React.ComponentProps<typeof Button>, "onClick"> & {
  question: string;
  detail?: ReactNode;
  confirm: string;
  onConfirm: () => void;
}) {
  const dialog = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const detailId = useId();
  return (
    <>
      <Button {...button} onClick={() => dialog.current?.showModal()}>
        {children}
      </Button>
      <dialog
        ref={dialog}
        aria-labelledby={titleId}
        aria-describedby={detail ? detailId : undefined}
        className="m-auto max-w-sm rounded border border-zinc-300 bg-white p-4 text-zinc-900 shadow-lg backdrop:bg-black/40 dark:border-zinc-700 dark:bg-zinc-900 dark:text-zinc-100"
      >
        <p id={titleId} className="font-medium">
          {question}
        </p>
        {detail && (
          <p id={detailId} className="mt-1 text-sm text-zinc-700 dark:text-zinc-300">
            {detail}
          </p>
        )}
        <div className="mt-4 flex justify-end gap-2">
          <Button onClick={() => dialog.current?.close()}>Cancel</Button>
          <Button
            kind="danger"
            onClick={() => {
              dialog.current?.close();
              onConfirm();
            }}
          >
            {confirm}
          </Button>
        </div>
      </dialog>
    </>
  );
}
