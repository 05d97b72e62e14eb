// The page layout that films and series share: a blurred backdrop of the
// poster, a back button, the poster beside the text.
import { cssUrl, generatedArtwork, posterSize } from '../widgets/artwork.js';
import Icon from '../widgets/Icon.jsx';

export function DetailHeading({ facts }) {
  return (
    <div className="detail-heading">
      <h1 className="detail-title" title={facts.title !== facts.raw ? facts.raw : undefined} dir="auto">
        {facts.title}
        {facts.year ? <span className="detail-year">{facts.year}</span> : null}
      </h1>
      {facts.chips.length ? (
        <div className="chips">
          {facts.chips.map((c) => (
            <span key={c.className} className={c.className}>
              {c.text}
            </span>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export default function DetailPage({ name, art, onBack, poster, children, backRef }) {
  const image = art ? cssUrl(posterSize(art, 780)) : null;
  return (
    <section className="detail-page">
      <div
        className={image ? 'detail-backdrop photo' : 'detail-backdrop'}
        style={image ? { backgroundImage: image } : { background: generatedArtwork(name).background }}
        aria-hidden="true"
      />
      <button type="button" className="round back" aria-label="Back" title="Back" onClick={onBack} ref={backRef}>
        <Icon name="back" size={18} />
      </button>
      <div className="detail-main">
        <div className="detail-poster">{poster}</div>
        <div className="detail-info">{children}</div>
      </div>
    </section>
  );
}
