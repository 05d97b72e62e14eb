// The centred message of a list or screen with nothing to show; `children`
// are its actions (for example "Try again").
export default function EmptyState({ title, text, children }) {
  return (
    <div className="empty">
      <p className="empty-title">{title}</p>
      {text ? <p className="muted">{text}</p> : null}
      {children}
    </div>
  );
}
