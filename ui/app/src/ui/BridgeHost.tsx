import { lazy, Suspense, useEffect, useMemo } from "react";
import { AvatarStore, avatarAdapter, workbenchAdapter } from "../live/uiAdapters";
import { UiBridgeClient } from "../live/uiBridge";

const AvatarOverlay = lazy(() => import("../views/AvatarOverlay"));

let shared: UiBridgeClient | null = null;

// The page's one bridge client, made on first use.
export function uiBridge(): UiBridgeClient {
  shared ??= new UiBridgeClient();
  return shared;
}

// Takes part in the UI bridge for as long as the page is open: the workbench's adapter always,
// the avatar's with ?avatar=1 in the page's first address.
export function BridgeHost() {
  const avatar = useMemo(
    () => (new URLSearchParams(window.location.search).get("avatar") === "1" ? new AvatarStore() : null),
    [],
  );
  useEffect(() => {
    const bridge = uiBridge();
    const undo = [bridge.register(workbenchAdapter())];
    if (avatar) {
      undo.push(bridge.register(avatarAdapter(avatar)));
      undo.push(avatar.subscribe(() => bridge.changed()));
    }
    bridge.start();
    return () => {
      for (const step of undo) step();
      bridge.stop();
    };
  }, [avatar]);
  if (!avatar) return null;
  return (
    <Suspense fallback={null}>
      <AvatarOverlay store={avatar} />
    </Suspense>
  );
}
