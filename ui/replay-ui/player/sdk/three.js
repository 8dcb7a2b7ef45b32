// three.js helpers the player and its renderers share: a renderer that falls back to a plain 2D
// canvas where WebGL is missing, a lit scene with a floor grid, and a camera that follows the
// viewport's size.
import * as THREE from "three";

export { THREE };

// A WebGL renderer inside `container`, or null when the browser has no WebGL (the caller draws
// on a 2D canvas instead).
export function createRenderer(container) {
  const probe = document.createElement("canvas");
  const context = probe.getContext("webgl2") || probe.getContext("webgl");
  if (!context) return null;
  const renderer = new THREE.WebGLRenderer({ canvas: probe, context, antialias: true });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  container.append(renderer.domElement);
  return renderer;
}

export function createScene() {
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0x10141b);
  scene.add(new THREE.HemisphereLight(0xdfe8ff, 0x202633, 1.1));
  const sun = new THREE.DirectionalLight(0xffffff, 0.8);
  sun.position.set(5, 10, 7);
  scene.add(sun);
  const grid = new THREE.GridHelper(20, 20, 0x3a4760, 0x232b3a);
  scene.add(grid);
  return scene;
}

export function createCamera() {
  const camera = new THREE.PerspectiveCamera(50, 1, 0.1, 200);
  camera.position.set(6, 6, 9);
  camera.lookAt(0, 0, 0);
  return camera;
}

// Keeps renderer and camera at the container's size; returns a function that stops it.
export function followSize(container, renderer, camera) {
  const fit = () => {
    const width = Math.max(container.clientWidth, 1);
    const height = Math.max(container.clientHeight, 1);
    camera.aspect = width / height;
    camera.updateProjectionMatrix();
    renderer.setSize(width, height, false);
  };
  const observer = new ResizeObserver(fit);
  observer.observe(container);
  fit();
  return () => observer.disconnect();
}

// A box marking one entity of the replayed world.
export function entityMesh(color = 0x5aa2ff) {
  return new THREE.Mesh(new THREE.BoxGeometry(0.8, 0.8, 0.8), new THREE.MeshStandardMaterial({ color }));
}
