export function HelpPage() {
  return <div className="p-6">Help Page - Coming Soon</div>;
}
