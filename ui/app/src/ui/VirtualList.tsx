import { type ReactNode, useEffect, useRef, useState } from "react";

// Rows of one fixed height, of which only those in view (and a few around) are in the page.
export function VirtualList<T>({
  items,
  rowHeight,
  render,
  label,
  header,
}: {
  items: T[];
  rowHeight: number;
  render: (item: T, index: number) => ReactNode;
  label: string;
  header?: ReactNode;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(800);
  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const observer = new ResizeObserver(() => setHeight(element.clientHeight || 800));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  const overscan = 8;
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const last = Math.min(items.length, Math.ceil((top + height) / rowHeight) + overscan);
  return (
    <div role="table" aria-label={label} aria-rowcount={items.length + 1} className="flex min-h-0 flex-1 flex-col">
      {header}
      <div
        ref={scroller}
        tabIndex={0}
        aria-label={`${label}, scrollable`}
        role="rowgroup"
        onScroll={(event) => setTop(event.currentTarget.scrollTop)}
        className="min-h-0 flex-1 overflow-auto"
      >
        <div style={{ height: items.length * rowHeight, position: "relative" }}>
          <div style={{ transform: `translateY(${first * rowHeight}px)` }}>
            {items.slice(first, last).map((item, offset) => render(item, first + offset))}
          </div>
        </div>
      </div>
    </div>
  );
}
