// A screen whose own module is not built yet shows its name only.
export function ScreenPlaceholder({ title }: { title: string }) {
  return (
    <div className="p-6">
      <h2 className="text-lg font-semibold">{title}</h2>
    </div>
  );
}
