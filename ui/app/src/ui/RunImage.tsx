import { useEffect, useState } from "react";
import { readRemoteImage } from "../api/remoteRuns";
import type { RemoteRef } from "../api/runs";
import { useKeyed } from "./hooks";
import { ErrorText } from "./parts";

// An image of a run: an address of this app, or a file of another machine's run, read through
// its commands into a blob the page holds (SVG too stays an <img>, so its scripts never run).
export type ImageSource = string | { remote: RemoteRef; path: string };

export function RunImage({ src, alt, className }: { src: ImageSource; alt: string; className?: string }) {
  // The key names the image; a new object for the same one reads nothing again.
  const remote = useKeyed(
    typeof src === "string" ? null : src,
    typeof src === "string" ? "" : JSON.stringify([src.remote, src.path]),
  );
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!remote) return;
    let live = true;
    let made: string | null = null;
    setUrl(null);
    setError(null);
    readRemoteImage(remote.remote, remote.path).then(
      (blob) => {
        if (!live) return;
        made = URL.createObjectURL(blob);
        setUrl(made);
      },
      (failure: unknown) => live && setError(failure instanceof Error ? failure.message : String(failure)),
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [remote]);
  if (typeof src === "string") return <img src={src} alt={alt} className={className} />;
  if (error) return <ErrorText>{error}</ErrorText>;
  if (!url) return <p className="text-sm text-zinc-600 dark:text-zinc-400">Reading the image…</p>;
  return <img src={url} alt={alt} className={className} data-remote-image={remote?.path} />;
}
