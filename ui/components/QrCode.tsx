import QRCode from 'qrcode';
import { useEffect, useRef } from 'react';

/** An address as a QR code a phone camera reads, dark on white whatever the theme. */
export function QrCode({ text, size = 200 }: { text: string; size?: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (!canvas.current) return;
    void QRCode.toCanvas(canvas.current, text, { width: size, margin: 1, errorCorrectionLevel: 'M', color: { dark: '#0a0e14', light: '#ffffff' } });
  }, [text, size]);
  return <canvas ref={canvas} width={size} height={size} aria-label={`QR code for ${text}`} role="img" />;
}
