// The channel groups (or film and series groups) as a row of pills, shown
// instead of the group rail on narrow windows.
import { memo, useMemo } from 'react';
import { groupEntries, pillTooltip, showsPrefixes } from './liveRules.js';

// `entries` may be given ready (the live screen's displayed names, which
// already begin with the prefix where two groups share a name: the prefix is
// then not shown twice); otherwise they come from the categories.
function GroupPills({ categories, value, onChange, entries: given }) {
  const entries = useMemo(() => given ?? groupEntries(categories), [given, categories]);
  if (!entries.length) return null;
  const prefixes = showsPrefixes(entries);
  const pill = (id, name, raw, prefix) => {
    const active = id === value;
    return (
      <button
        key={id}
        type="button"
        role="tab"
        aria-selected={active}
        className={active ? 'pill active' : 'pill'}
        title={raw === undefined ? undefined : pillTooltip(raw, name)}
        onClick={() => onChange?.(id)}
      >
        {prefixes && prefix !== undefined && !name.startsWith(`${prefix} · `) ? (
          <span className="pill-pre">{prefix}</span>
        ) : null}
        {name}
      </button>
    );
  };
  return (
    <div className="pills" role="tablist" aria-label="Groups">
      {pill('all', 'All')}
      {entries.map((e) => pill(e.id, e.name, e.raw, e.prefix))}
    </div>
  );
}

export default memo(GroupPills);
