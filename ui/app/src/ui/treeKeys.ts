// Keyboard moves in a tree view, over its visible items in document order: Up and Down step,
// Home and End go to the first and last item, Right opens a closed folder or steps into an open
// one's first child, Left closes an open folder or goes to the item's parent.

export interface VisibleItem {
  level: number; // 1 at the top
  expanded?: boolean; // folders only
}

export type TreeMove = { focus: number } | { toggle: number } | null;

export function treeKeyMove(items: readonly VisibleItem[], index: number, key: string): TreeMove {
  const item = items[index];
  if (!item) return null;
  const focus = (to: number): TreeMove => (to >= 0 && to < items.length && to !== index ? { focus: to } : null);
  switch (key) {
    case "ArrowDown":
      return focus(index + 1);
    case "ArrowUp":
      return focus(index - 1);
    case "Home":
      return focus(0);
    case "End":
      return focus(items.length - 1);
    case "ArrowRight":
      if (item.expanded === false) return { toggle: index };
      // Its children may still be loading: only an item one level down is a child.
      return item.expanded && items[index + 1]?.level === item.level + 1 ? focus(index + 1) : null;
    case "ArrowLeft": {
      if (item.expanded) return { toggle: index };
      for (let i = index - 1; i >= 0; i--) if (items[i]!.level < item.level) return focus(i);
      return null;
    }
    default:
      return null;
  }
}
