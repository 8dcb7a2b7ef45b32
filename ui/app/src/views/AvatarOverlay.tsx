import { useEffect, useRef, useSyncExternalStore } from "react";
import { AmbientLight, DirectionalLight, type Object3D, PerspectiveCamera, Scene, WebGLRenderer } from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import playerModel from "../assets/player.glb?url";
import type { AvatarState, AvatarStore, Emote } from "../live/uiAdapters";
import { canDrawWebGL } from "./three/webgl";

// The decorative avatar an agent moves through the bridge's "zorvane.avatar" adapter: a small
// three.js figure over the page that never takes a click and is hidden from assistive technology.

const kSize = 128;
const kEmoteMs = 1200;

interface Figure {
  head?: Object3D;
  armLeft?: Object3D;
  armRight?: Object3D;
}

// The pose of each emote at `t` (0 to 1 of its run); the rest pose outside it.
function pose(figure: Figure, emote: Emote | null, t: number): void {
  const swing = Math.sin(t * Math.PI * 4) * (1 - t);
  const raise = Math.sin(Math.min(t, 1) * Math.PI);
  if (figure.head)
    figure.head.rotation.set(
      emote === "nod" ? 0.35 * swing : emote === "think" ? 0.2 * raise : 0,
      emote === "shake" ? 0.5 * swing : 0,
      emote === "think" ? 0.15 * raise : 0,
    );
  if (figure.armLeft) figure.armLeft.rotation.set(0, 0, emote === "celebrate" ? -2.6 * raise : 0);
  if (figure.armRight)
    figure.armRight.rotation.set(emote === "think" ? -1.6 * raise : 0, 0, emote === "celebrate" ? 2.6 * raise : 0);
}

export default function AvatarOverlay({ store }: { store: AvatarStore }) {
  const state: AvatarState = useSyncExternalStore(store.subscribe, store.get);
  const host = useRef<HTMLDivElement>(null);
  const draw = useRef<((emote: Emote | null) => void) | null>(null);

  useEffect(() => {
    const element = host.current;
    if (!element || !canDrawWebGL()) return;
    const renderer = new WebGLRenderer({ alpha: true, antialias: true });
    renderer.setPixelRatio(Math.min(window.devicePixelRatio, 2));
    renderer.setSize(kSize, kSize);
    element.appendChild(renderer.domElement);
    const scene = new Scene();
    scene.add(new AmbientLight(0xffffff, 1.4));
    const sun = new DirectionalLight(0xffffff, 2);
    sun.position.set(1, 2, 3);
    scene.add(sun);
    const camera = new PerspectiveCamera(35, 1, 0.1, 20);
    camera.position.set(0, 0.8, 3.4);
    camera.lookAt(0, 0.75, 0);
    const figure: Figure = {};
    let frame = 0;
    let disposed = false;
    const render = () => renderer.render(scene, camera);
    draw.current = (emote) => {
      cancelAnimationFrame(frame);
      const started = performance.now();
      const step = () => {
        const t = Math.min((performance.now() - started) / kEmoteMs, 1);
        pose(figure, emote, t);
        render();
        if (t < 1 && !disposed) frame = requestAnimationFrame(step);
      };
      step();
    };
    new GLTFLoader().load(
      playerModel,
      (gltf) => {
        if (disposed) return;
        figure.head = gltf.scene.getObjectByName("head");
        figure.armLeft = gltf.scene.getObjectByName("arm_left");
        figure.armRight = gltf.scene.getObjectByName("arm_right");
        scene.add(gltf.scene);
        element.dataset.model = "loaded";
        render();
      },
      undefined,
      () => {
        element.dataset.model = "failed";
      },
    );
    return () => {
      disposed = true;
      draw.current = null;
      cancelAnimationFrame(frame);
      renderer.dispose();
      renderer.domElement.remove();
    };
  }, []);

  useEffect(() => {
    if (state.emotes > 0) draw.current?.(state.emote);
  }, [state.emote, state.emotes]);

  return (
    <div
      ref={host}
      aria-hidden="true"
      data-avatar="overlay"
      data-x={state.x}
      data-y={state.y}
      data-emote={state.emote ?? ""}
      data-visible={state.visible ? "true" : "false"}
      className="pointer-events-none fixed z-50 transition-[left,top] duration-300"
      style={{
        left: `calc(${state.x * 100}vw - ${kSize / 2}px)`,
        top: `calc(${state.y * 100}vh - ${kSize / 2}px)`,
        width: kSize,
        height: kSize,
        display: state.visible ? "block" : "none",
      }}
    />
  );
}
