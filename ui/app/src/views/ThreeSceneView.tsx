import { useEffect, useRef, useState } from "react";
import {
  AmbientLight,
  Box3,
  DirectionalLight,
  ObjectLoader,
  PerspectiveCamera,
  Scene,
  Spherical,
  Vector3,
  WebGLRenderer,
} from "three";
import { confineScene, readSceneText } from "./sceneFile";
import { canDrawWebGL } from "./three/webgl";

// A workspace's `three_scene` file drawn with three.js: dragged to turn around it, wheeled to
// come closer. Textures load only from pictures inside the file.
export default function ThreeSceneView({ path }: { path: string }) {
  const host = useRef<HTMLDivElement>(null);
  const [status, setStatus] = useState<string>("Loading scene…");

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    let disposed = false;
    let cleanup = () => {};
    (async () => {
      let object;
      try {
        const parsed = confineScene(JSON.parse(await readSceneText(path)));
        object = await new ObjectLoader().parseAsync(parsed as Parameters<ObjectLoader["parseAsync"]>[0]);
      } catch (failure) {
        if (!disposed)
          setStatus(`Cannot show ${path}: ${failure instanceof Error ? failure.message : String(failure)}`);
        return;
      }
      if (disposed) return;
      if (!canDrawWebGL()) {
        setStatus("This browser cannot draw WebGL.");
        return;
      }
      const scene = object instanceof Scene ? object : new Scene().add(object);
      scene.add(new AmbientLight(0xffffff, 1.2));
      const sun = new DirectionalLight(0xffffff, 2);
      sun.position.set(3, 5, 4);
      scene.add(sun);
      const bounds = new Box3().setFromObject(object);
      const centre = bounds.isEmpty() ? new Vector3() : bounds.getCenter(new Vector3());
      const radius = bounds.isEmpty() ? 1 : Math.max(bounds.getSize(new Vector3()).length() / 2, 0.01);
      const camera = new PerspectiveCamera(45, 1, radius / 100, radius * 100);
      const orbit = new Spherical(radius * 2.6, Math.PI / 3, Math.PI / 4);
      const renderer = new WebGLRenderer({ antialias: true });
      renderer.setPixelRatio(Math.min(window.devicePixelRatio, 2));
      element.appendChild(renderer.domElement);
      const render = () => {
        camera.position.setFromSpherical(orbit).add(centre);
        camera.lookAt(centre);
        renderer.render(scene, camera);
      };
      const resize = () => {
        const width = Math.max(element.clientWidth, 1);
        const height = Math.max(element.clientHeight, 1);
        renderer.setSize(width, height);
        camera.aspect = width / height;
        camera.updateProjectionMatrix();
        render();
      };
      const observer = new ResizeObserver(resize);
      observer.observe(element);
      let drag: { x: number; y: number } | null = null;
      const canvas = renderer.domElement;
      canvas.onpointerdown = (event) => {
        drag = { x: event.clientX, y: event.clientY };
        canvas.setPointerCapture(event.pointerId);
      };
      canvas.onpointermove = (event) => {
        if (!drag) return;
        orbit.theta -= (event.clientX - drag.x) * 0.01;
        orbit.phi = Math.min(Math.max(orbit.phi - (event.clientY - drag.y) * 0.01, 0.05), Math.PI - 0.05);
        drag = { x: event.clientX, y: event.clientY };
        render();
      };
      canvas.onpointerup = () => {
        drag = null;
      };
      canvas.onwheel = (event) => {
        event.preventDefault();
        orbit.radius = Math.min(Math.max(orbit.radius * (event.deltaY > 0 ? 1.1 : 0.9), radius * 0.2), radius * 20);
        render();
      };
      resize();
      element.dataset.scene = "drawn";
      setStatus("");
      cleanup = () => {
        observer.disconnect();
        renderer.dispose();
        canvas.remove();
      };
    })();
    return () => {
      disposed = true;
      cleanup();
    };
  }, [path]);

  return (
    <div className="relative flex min-h-64 flex-1 flex-col">
      <div ref={host} data-scene-view={path} className="min-h-64 flex-1" />
      {status && (
        <p role="status" className="absolute inset-x-0 top-0 p-3 text-sm text-zinc-700 dark:text-zinc-300">
          {status}
        </p>
      )}
    </div>
  );
}
