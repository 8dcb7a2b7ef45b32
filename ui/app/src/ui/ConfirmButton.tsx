import { type ReactNode, useId, useRef } from "react";
import { Button } from "./parts";

// A destructive action's button: it asks first, in a modal dialog (Cancel has the focus, Escape
// cancels), and acts only on the dialog's own button. The focus goes back to the button after.
export function ConfirmButton({
  question,
  detail,
  confirm,
  onConfirm,
  disabled,
  children,
  ...rest
}: {
  // "Close demo?"
  question: string;
  // What the action ends, in a sentence.
  detail?: ReactNode;
  // The dialog's button, naming the action: "Close", "Stop".
  confirm: string;
  onConfirm: () => void;
  disabled?: boolean;
  children: ReactNode;
  "aria-label"?: string;
  className?: string;
}) {
  const dialog = useRef<HTMLDialogElement>(null);
  const id = useId();
  return (
    <>
      <Button kind="danger" disabled={disabled} aria-haspopup="dialog" {...rest} onClick={() => dialog.current?.showModal()}>
        {children}
      </Button>
      <dialog
        ref={dialog}
        aria-labelledby={`${id}-question`}
        aria-describedby={detail ? `${id}-detail` : undefined}
        className="m-auto max-w-sm rounded-lg border border-zinc-300 bg-white p-4 text-zinc-900 shadow-xl backdrop:bg-black/40 dark:border-zinc-700 dark:bg-zinc-900 dark:text-zinc-100"
      >
        <form method="dialog" className="flex flex-col gap-3">
          <p id={`${id}-question`} className="font-medium">
            {question}
          </p>
          {detail && (
            <p id={`${id}-detail`} className="text-sm text-zinc-700 dark:text-zinc-300">
              {detail}
            </p>
          )}
          {/* Cancel first: the dialog gives the first button the focus. */}
          <div className="flex justify-end gap-2">
            <Button type="submit" value="cancel">
              Cancel
            </Button>
            <Button kind="danger" type="submit" value="confirm" onClick={onConfirm}>
              {confirm}
            </Button>
          </div>
        </form>
      </dialog>
    </>
  );
}
