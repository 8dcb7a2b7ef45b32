// The default scene renderer: the replay's entities as boxes on a grid (WebGL), or, without
// WebGL, the same positions drawn from above on a 2D canvas.
import { THREE, createCamera, createRenderer, createScene, entityMesh, followSize } from "../sdk/three.js";

// Positions from a replay state: `entities` with x/y/z (or x/y), else one marker moving with the tick.
function positions(info) {
  const entities = Array.isArray(info?.entities) ? info.entities : null;
  if (entities && entities.length) {
    return entities.map((entity) => ({
      x: Number(entity.x) || 0,
      y: Number(entity.y ?? entity.z) || 0,
      color: entity.color,
    }));
  }
  const tick = Number(info?.tick ?? info?.current_tick) || 0;
  return [{ x: Math.cos(tick / 10) * 4, y: Math.sin(tick / 10) * 4 }];
}

export class DefaultRenderer {
  constructor(container) {
    this.container = container;
    this.renderer = createRenderer(container);
    this.meshes = [];
    if (this.renderer) {
      this.scene = createScene();
      this.camera = createCamera();
      this.stopFollowing = followSize(container, this.renderer, this.camera);
    } else {
      this.canvas = document.createElement("canvas");
      container.append(this.canvas);
    }
  }

  get canvasElement() {
    return this.renderer ? this.renderer.domElement : this.canvas;
  }

  update(info) {
    const points = positions(info);
    if (this.renderer) {
      while (this.meshes.length < points.length) {
        const mesh = entityMesh();
        this.scene.add(mesh);
        this.meshes.push(mesh);
      }
      this.meshes.forEach((mesh, index) => {
        const point = points[index];
        mesh.visible = Boolean(point);
        if (point) mesh.position.set(point.x, 0.4, point.y);
        if (point?.color) mesh.material.color = new THREE.Color(point.color);
      });
      this.renderer.render(this.scene, this.camera);
      return;
    }
    const width = Math.max(this.container.clientWidth, 1);
    const height = Math.max(this.container.clientHeight, 1);
    this.canvas.width = width;
    this.canvas.height = height;
    const context = this.canvas.getContext("2d");
    context.fillStyle = "#10141b";
    context.fillRect(0, 0, width, height);
    context.fillStyle = "#5aa2ff";
    const scale = Math.min(width, height) / 20;
    for (const point of points) {
      context.fillRect(width / 2 + point.x * scale - 4, height / 2 + point.y * scale - 4, 8, 8);
    }
  }

  dispose() {
    if (this.stopFollowing) this.stopFollowing();
    if (this.renderer) this.renderer.dispose();
    this.canvasElement?.remove();
  }
}
