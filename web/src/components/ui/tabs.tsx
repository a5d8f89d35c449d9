import { cn } from "@/lib/cn";

export interface TabsListProps<T extends string> {
  tabs: Array<{ value: T; label: string }>;
  value: T;
  onChange: (value: T) => void;
  className?: string;
}

/** A row of tab buttons across the full width; the caller draws the open tab's content. */
export function TabsList<T extends string>({ tabs, value, onChange, className }: TabsListProps<T>) {
  return (
    <div role="tablist" className={cn("grid w-full gap-1 rounded-lg bg-muted p-1", className)} style={{ gridTemplateColumns: `repeat(${tabs.length}, minmax(0, 1fr))` }}>
      {tabs.map((tab) => (
        <button
          key={tab.value}
          type="button"
          role="tab"
          aria-selected={tab.value === value}
          className={cn(
            "rounded-md px-3 py-1.5 text-sm font-medium transition-colors",
            tab.value === value ? "bg-background text-foreground shadow-sm" : "text-muted-foreground hover:text-foreground",
          )}
          onClick={() => onChange(tab.value)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  );
}
