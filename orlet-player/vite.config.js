import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig(({ command }) => ({
  plugins: [react()],
  // The development server is reached through the helper's /demo/ route;
  // the build is embedded and served from the root.
  base: command === 'serve' ? '/demo/' : '/',
  server: { host: '127.0.0.1', port: 5180, strictPort: true },
  worker: { format: 'es' },
  test: {
    include: ['src/**/*.test.{js,jsx}', 'test/**/*.test.js'],
    environment: 'node',
  },
}));
