import { Component } from 'react';

// Keeps a crash inside the player from taking the page with it: the player
// is replaced by a message until playing ends.
export default class PlayerErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { crashed: false };
  }

  static getDerivedStateFromError() {
    return { crashed: true };
  }

  componentDidCatch(error) {
    console.error('[player] crashed:', error?.message ?? String(error));
  }

  render() {
    if (!this.state.crashed) return this.props.children;
    return (
      <div className="modal-backdrop">
        <div className="card glass" role="alert">
          <h2>This stream could not be played</h2>
          <p className="muted">Something went wrong in the player. Try another channel, or try again later.</p>
          <div className="row end">
            <button type="button" className="btn primary" onClick={this.props.onClose} autoFocus>
              Close
            </button>
          </div>
        </div>
      </div>
    );
  }
}
