import { Component } from 'react';
import { focusOnMount, isBackKey, placeFocus } from '../navigation/SpatialNavigator.js';

// Keeps a crash inside the player from taking the page with it: the player
// is replaced by a message until playing ends. The message is modal: while
// playing, the page leaves every key to the player, so the card takes them
// itself — the back key closes it, and no key reaches the screens under it.
export default class PlayerErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { crashed: false };
    this.card = null;
    this.onKey = this.onKey.bind(this);
  }

  static getDerivedStateFromError() {
    return { crashed: true };
  }

  componentDidCatch(error) {
    console.error('[player] crashed:', error?.message ?? String(error));
  }

  // A player that fails at once mounts the boundary already crashed.
  componentDidMount() {
    this.componentDidUpdate();
  }

  componentDidUpdate() {
    if (this.state.crashed) window.addEventListener('keydown', this.onKey, true);
  }

  componentWillUnmount() {
    window.removeEventListener('keydown', this.onKey, true);
  }

  onKey(event) {
    if (isBackKey(event) || event.key === 'Backspace') {
      event.preventDefault();
      event.stopImmediatePropagation();
      this.props.onClose?.();
      return;
    }
    // Enter and Space press the focused button; everything else stays here,
    // and the focus goes back onto the card should it have left it.
    if (event.key === 'Enter' || event.key === ' ') {
      if (this.card?.contains(document.activeElement)) return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    if (!this.card?.contains(document.activeElement)) {
      const button = this.card?.querySelector('button');
      if (button) placeFocus(button);
    }
  }

  render() {
    if (!this.state.crashed) return this.props.children;
    return (
      <div className="modal-backdrop">
        <div
          className="card glass"
          role="alertdialog"
          aria-modal="true"
          aria-label="This stream could not be played"
          data-own-keys=""
          ref={(el) => {
            this.card = el;
          }}
        >
          <h2>This stream could not be played</h2>
          <p className="muted">Something went wrong in the player. Try another channel, or try again later.</p>
          <div className="row end">
            <button type="button" className="btn primary" onClick={this.props.onClose} ref={focusOnMount}>
              Close
            </button>
          </div>
        </div>
      </div>
    );
  }
}
